// Administration: library scan, library statistics and user accounts.
import { useEffect, useState } from 'preact/hooks';
import {
  api,
  ApiError,
  type LibraryStats,
  type Permissions,
  scanStatus,
  type ScanStats,
  type ScanStatus,
  type User,
} from '../api';
import { ErrorBox, Loaded, Loading } from '../components/common';
import { bytes, dateTime, longDuration, plural } from '../format';
import { useLoad, useTitle } from '../hooks';
import { session, updateUser } from '../session';
import { Store, useSelect, useStore } from '../store';
import { confirmAction, notify } from '../ui';

const PERMISSIONS: { key: keyof Permissions; label: string }[] = [
  { key: 'is_admin', label: 'Administrator' },
  { key: 'can_stream', label: 'Can stream' },
  { key: 'can_download', label: 'Can download' },
  { key: 'can_change_password', label: 'Can change password' },
  { key: 'can_scrobble', label: 'Can record plays' },
];

const DEFAULTS: Permissions = {
  is_admin: false,
  can_stream: true,
  can_download: true,
  can_change_password: true,
  can_scrobble: true,
};

export function Admin() {
  useTitle('Administration');
  const me = useStore(session).user;
  if (!me?.is_admin) {
    return (
      <div class="page">
        <h1 tabIndex={-1}>Administration</h1>
        <p>Only administrators can see this page.</p>
      </div>
    );
  }
  return (
    <div class="page">
      <h1 tabIndex={-1}>Administration</h1>
      <div class="admin-grid">
        <Scan />
        <Stats />
      </div>
      <Users />
    </div>
  );
}

// The scan runs inside its request; kept outside the screen so leaving
// Administration and coming back still shows it running, then its result.
// `statsVersion` counts finished scans so the statistics read again after one.
const scanState = new Store<{
  running: boolean;
  result: ScanStats | null;
  error: unknown;
  status: ScanStatus | null;
  statusError: unknown;
  statsVersion: number;
}>({
  running: false,
  result: null,
  error: null,
  status: null,
  statusError: null,
  statsVersion: 0,
});

async function refreshStatus(signal?: AbortSignal): Promise<ScanStatus | null> {
  try {
    const status = await scanStatus(signal);
    scanState.update({ status, statusError: null });
    return status;
  } catch (err) {
    if (signal?.aborted) return null;
    scanState.update({ statusError: err });
    return null;
  }
}

async function startScan(): Promise<void> {
  scanState.update({ running: true, result: null, error: null });
  try {
    const result = await api.scan();
    scanState.update({ running: false, result });
    notify('Scan finished');
  } catch (err) {
    scanState.update({ running: false, error: err });
  }
  await refreshStatus();
  scanState.update({ statsVersion: scanState.get().statsVersion + 1 });
}

function Scan() {
  const { running, result, error, status, statusError } = useStore(scanState);
  const scanning = running || !!status?.scanning;

  useEffect(() => {
    const ctl = new AbortController();
    void refreshStatus(ctl.signal);
    return () => ctl.abort();
  }, []);

  // The scan's request answers only at its end, so its progress is read
  // from the status meanwhile. A scan started elsewhere (another tab, a
  // timer) is followed the same way.
  useEffect(() => {
    if (!scanning) return;
    const ctl = new AbortController();
    let wait = 0;
    const poll = async () => {
      const next = await refreshStatus(ctl.signal);
      if (ctl.signal.aborted) return;
      if (next && !next.scanning && !scanState.get().running) {
        // Ended without this page's request (which refreshes on its own).
        scanState.update({ statsVersion: scanState.get().statsVersion + 1 });
        return;
      }
      wait = window.setTimeout(poll, 1000);
    };
    wait = window.setTimeout(poll, 1000);
    return () => {
      ctl.abort();
      clearTimeout(wait);
    };
  }, [scanning]);

  const last = status?.last_scan;
  const counters = last?.stats ?? result;

  return (
    <section class="panel" aria-labelledby="scan-title">
      <h2 id="scan-title">Library scan</h2>
      <p class="muted">Reads the music folders again and updates the catalogue.</p>
      <button type="button" class="btn primary" disabled={scanning} onClick={startScan}>
        Start scan
      </button>
      {/* Always present so screen readers follow its changes. */}
      <div class="scan-progress" aria-live="polite">
        {scanning && (
          <>
            <div class="progress" role="progressbar" aria-label="Scan in progress" />
            <p>Scanning… {plural(status?.scanning ? status.scanned : 0, 'file')}</p>
          </>
        )}
      </div>
      {error ? <ErrorBox error={error} /> : null}
      {statusError ? (
        <ErrorBox error={statusError} retry={() => void refreshStatus()} />
      ) : null}
      {status && (
        <dl class="facts-list kv" aria-label="Scan status">
          <div>
            <dt>Status</dt>
            <dd>{scanning ? 'Scanning' : 'Idle'}</dd>
          </div>
          <div>
            <dt>{status.scanning ? 'Files looked at so far' : 'Files looked at'}</dt>
            <dd>{status.scanned.toLocaleString()}</dd>
          </div>
          {last && (
            <div>
              <dt>Last scan</dt>
              <dd>
                {dateTime(last.started_at)} to {dateTime(last.finished_at)}
              </dd>
            </div>
          )}
        </dl>
      )}
      {last?.error && <p class="note">The last scan failed: {last.error}</p>}
      {counters && (
        <dl class="facts-list" aria-label={last ? 'Last scan result' : 'Scan result'}>
          {(Object.keys(counters) as (keyof ScanStats)[]).map((k) => (
            <div key={k}>
              <dt>{k[0].toUpperCase() + k.slice(1)}</dt>
              <dd>{counters[k].toLocaleString()}</dd>
            </div>
          ))}
        </dl>
      )}
      {status && !last && !counters && !scanning && (
        <p class="muted">No scan has finished since the server started.</p>
      )}
    </section>
  );
}

function readStats(): Promise<LibraryStats | null> {
  return api.libraryStats().catch((err: unknown) => {
    if (err instanceof ApiError && err.status === 404) return null;
    throw err;
  });
}

function Stats() {
  const state = useLoad(readStats, []);
  const version = useSelect(scanState, (s) => s.statsVersion);
  // After a scan: swap the figures in place rather than flash "Loading…".
  useEffect(() => {
    if (version === 0) return;
    let live = true;
    readStats().then(
      (s) => live && state.setData(() => s),
      () => live && state.retry(),
    );
    return () => {
      live = false;
    };
  }, [version]);
  return (
    <section class="panel" aria-labelledby="stats-title">
      <h2 id="stats-title">Library statistics</h2>
      <Loaded state={state}>
        {(s: LibraryStats | null) =>
          s ? (
            <dl class="facts-list">
              <div>
                <dt>Artists</dt>
                <dd>{s.artists.toLocaleString()}</dd>
              </div>
              <div>
                <dt>Albums</dt>
                <dd>{s.albums.toLocaleString()}</dd>
              </div>
              <div>
                <dt>Tracks</dt>
                <dd>{s.tracks.toLocaleString()}</dd>
              </div>
              <div>
                <dt>Total time</dt>
                <dd>{longDuration(s.duration_sec)}</dd>
              </div>
              <div>
                <dt>Size</dt>
                <dd>{bytes(s.size_bytes)}</dd>
              </div>
            </dl>
          ) : (
            <p class="note">Statistics unavailable: this server does not report them yet.</p>
          )
        }
      </Loaded>
    </section>
  );
}

async function allUsers(): Promise<User[]> {
  const out: User[] = [];
  for (let offset = 0; ; offset += 200) {
    const page = await api.users(200, offset);
    out.push(...page.items);
    if (page.items.length === 0 || out.length >= page.total) return out;
  }
}

function Users() {
  const state = useLoad(() => allUsers(), []);
  const [open, setOpen] = useState<string | null>(null);
  const replace = (u: User) => {
    state.setData((list) => list.map((x) => (x.id === u.id ? u : x)));
    if (u.id === session.get().user?.id) updateUser(u);
  };
  return (
    <section class="panel" aria-labelledby="users-title">
      <h2 id="users-title">Users</h2>
      <Loaded state={state}>
        {(users) => (
          <ul class="rows" aria-label="Users">
            {users.map((u) => (
              <li key={u.id} class="row user-row">
                <div class="row-main">
                  <span class="row-title">{u.username}</span>
                  <span class="muted">
                    {u.is_admin ? 'Administrator · ' : ''}
                    {PERMISSIONS.filter((p) => p.key !== 'is_admin' && !u[p.key])
                      .map((p) => `not “${p.label.toLowerCase()}”`)
                      .join(', ') || 'all permissions'}
                    {' · since '}
                    {dateTime(u.created_at)}
                  </span>
                </div>
                <div class="row-actions">
                  <button
                    type="button"
                    class="btn"
                    aria-label={`Edit ${u.username}`}
                    aria-expanded={open === u.id}
                    onClick={() => setOpen(open === u.id ? null : u.id)}
                  >
                    Edit
                  </button>
                  <button
                    type="button"
                    class="btn danger"
                    aria-label={`Delete ${u.username}`}
                    onClick={async () => {
                      if (
                        !(await confirmAction(
                          `Delete ${u.username} with their playlists, favourites and plays?`,
                          'Delete user',
                        ))
                      )
                        return;
                      try {
                        await api.deleteUser(u.id);
                        state.setData((list) => list.filter((x) => x.id !== u.id));
                        notify(`Deleted ${u.username}`);
                      } catch (err) {
                        notify(`Could not delete ${u.username}: ${(err as Error).message}`);
                      }
                    }}
                  >
                    Delete
                  </button>
                </div>
                {open === u.id && <EditUser user={u} saved={replace} />}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <NewUser
        added={(u) =>
          state.setData((list) =>
            [...list, u].sort((a, b) => a.username.localeCompare(b.username)),
          )
        }
      />
    </section>
  );
}

function PermissionBoxes({
  value,
  set,
}: {
  value: Permissions;
  set: (p: Permissions) => void;
}) {
  return (
    <fieldset class="checks">
      <legend>Permissions</legend>
      {PERMISSIONS.map((p) => (
        <label key={p.key} class="check">
          <input
            type="checkbox"
            checked={value[p.key]}
            onChange={(e) => set({ ...value, [p.key]: e.currentTarget.checked })}
          />
          <span>{p.label}</span>
        </label>
      ))}
    </fieldset>
  );
}

function NewUser({ added }: { added: (u: User) => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [perms, setPerms] = useState<Permissions>(DEFAULTS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [created, setCreated] = useState<{ name: string; token: string } | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setCreated(null);
    try {
      const res = await api.createUser({ username: username.trim(), password, ...perms });
      added(res.user);
      setCreated({ name: res.user.username, token: res.api_token });
      setUsername('');
      setPassword('');
      setPerms(DEFAULTS);
      notify(`Created ${res.user.username}`);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="stack-form" onSubmit={submit} aria-labelledby="new-user-title">
      <h3 id="new-user-title">New user</h3>
      <div class="form-row">
        <label>
          <span>New username</span>
          <input
            type="text"
            autoComplete="off"
            autoCapitalize="none"
            spellcheck={false}
            required
            value={username}
            onInput={(e) => setUsername(e.currentTarget.value)}
          />
        </label>
        <label>
          <span>New user's password</span>
          <input
            type="password"
            autoComplete="new-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
      </div>
      <PermissionBoxes value={perms} set={setPerms} />
      <button type="submit" class="btn primary" disabled={busy || !username.trim() || !password}>
        Create user
      </button>
      {error ? <ErrorBox error={error} /> : null}
      {created && (
        <div class="note" role="status">
          <p>
            Created <strong>{created.name}</strong>. Their API token for apps (shown only now):
          </p>
          <code class="token">{created.token}</code>
        </div>
      )}
    </form>
  );
}

function EditUser({ user, saved }: { user: User; saved: (u: User) => void }) {
  const [perms, setPerms] = useState<Permissions>({
    is_admin: user.is_admin,
    can_stream: user.can_stream,
    can_download: user.can_download,
    can_change_password: user.can_change_password,
    can_scrobble: user.can_scrobble,
  });
  const [password, setPassword] = useState('');
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="user-editor">
      <form
        class="stack-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            saved(await api.updateUser(user.id, perms));
            notify(`Saved ${user.username}`);
          });
        }}
      >
        <PermissionBoxes value={perms} set={setPerms} />
        <button type="submit" class="btn primary" disabled={busy}>
          Save permissions
        </button>
      </form>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            saved(await api.updateUser(user.id, { password }));
            setPassword('');
            notify(`Password of ${user.username} changed`);
          });
        }}
      >
        <label>
          <span>New password for {user.username}</span>
          <input
            type="password"
            autoComplete="new-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <button type="submit" class="btn" disabled={busy || !password}>
          Reset password
        </button>
      </form>
      <div class="inline-form">
        <button
          type="button"
          class="btn"
          disabled={busy}
          onClick={async () => {
            if (
              !(await confirmAction(
                `Make a new API token for ${user.username}? Apps using the old one stop working.`,
                'New API token',
              ))
            )
              return;
            void run(async () => setToken((await api.newApiToken(user.id)).api_token));
          }}
        >
          New API token
        </button>
        {token && (
          <p role="status">
            New token (shown only now): <code class="token">{token}</code>
          </p>
        )}
      </div>
      {busy && <Loading label="Saving…" />}
      {error ? <ErrorBox error={error} /> : null}
    </div>
  );
}
