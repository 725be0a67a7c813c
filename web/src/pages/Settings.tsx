// The user's own settings: password, sessions, and how to connect an app.
import { useRef, useState } from 'preact/hooks';
import { api, regenerateMyApiToken, type Session } from '../api';
import { ErrorBox, Loaded } from '../components/common';
import { dateTime } from '../format';
import { useLoad, useTitle } from '../hooks';
import { session, signOut } from '../session';
import { useStore } from '../store';
import { confirmAction, notify } from '../ui';

export function Settings() {
  useTitle('Settings');
  const me = useStore(session).user;
  return (
    <div class="page">
      <h1 tabIndex={-1}>Settings</h1>
      <p class="muted">Signed in as {me?.username}</p>
      <div class="admin-grid">
        <ChangePassword allowed={!!me?.can_change_password} username={me?.username ?? ''} />
        <ConnectApp username={me?.username ?? ''} />
      </div>
      <Sessions />
    </div>
  );
}

function ChangePassword({ allowed, username }: { allowed: boolean; username: string }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);
  const mismatch = again !== '' && next !== again;

  const submit = async (e: Event) => {
    e.preventDefault();
    if (mismatch) return;
    setBusy(true);
    setError(null);
    setDone(false);
    try {
      await api.changePassword(current, next);
      setCurrent('');
      setNext('');
      setAgain('');
      setDone(true);
      notify('Password changed');
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="panel" aria-labelledby="pw-title">
      <h2 id="pw-title">Change password</h2>
      {!allowed ? (
        <p class="note">An administrator has not allowed this account to change its password.</p>
      ) : (
        <form class="stack-form" onSubmit={submit}>
          {/* Lets password managers file the new password under this user. */}
          <input type="text" name="username" autoComplete="username" value={username} hidden readOnly />
          <label>
            <span>Current password</span>
            <input
              type="password"
              autoComplete="current-password"
              required
              value={current}
              onInput={(e) => setCurrent(e.currentTarget.value)}
            />
          </label>
          <label>
            <span>New password</span>
            <input
              type="password"
              autoComplete="new-password"
              required
              value={next}
              onInput={(e) => setNext(e.currentTarget.value)}
            />
          </label>
          <label>
            <span>New password again</span>
            <input
              type="password"
              autoComplete="new-password"
              required
              value={again}
              aria-invalid={mismatch}
              aria-describedby={mismatch ? 'pw-mismatch' : undefined}
              onInput={(e) => setAgain(e.currentTarget.value)}
            />
          </label>
          {mismatch && (
            <p id="pw-mismatch" class="field-error">
              The two new passwords differ.
            </p>
          )}
          <button type="submit" class="btn primary" disabled={busy || mismatch}>
            Change password
          </button>
          {error ? <ErrorBox error={error} /> : null}
          {done && (
            <p role="status" class="note">
              Password changed. Your other sessions have been signed out.
            </p>
          )}
        </form>
      )}
    </section>
  );
}

function ConnectApp({ username }: { username: string }) {
  const origin = location.origin;
  return (
    <section class="panel" aria-labelledby="connect-title">
      <h2 id="connect-title">Connect an app</h2>
      <p>
        Any Subsonic-compatible app (phone, desktop or car) can play this library. In the app, add a
        server with:
      </p>
      <dl class="facts-list kv">
        <div>
          <dt>Server address</dt>
          <dd>
            <code>{origin}</code>
          </dd>
        </div>
        <div>
          <dt>Username</dt>
          <dd>
            <code>{username}</code>
          </dd>
        </div>
        <div>
          <dt>Password</dt>
          <dd>your tamberlo password</dd>
        </div>
      </dl>
      <p class="muted">
        Apps add <code>/rest</code> to the address themselves and sign in with a salted token made
        from your password (the usual Subsonic way). If the app is outside your home network, use
        the address it reaches this server by.
      </p>
      <ApiKey />
    </section>
  );
}

function ApiKey() {
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [copied, setCopied] = useState('');
  const keyRef = useRef<HTMLElement>(null);

  const regenerate = async () => {
    if (
      !(await confirmAction(
        'Make a new API key? Apps using your current key stop working until you give them the new one.',
        'Regenerate API key',
      ))
    )
      return;
    setBusy(true);
    setError(null);
    setCopied('');
    try {
      setKey((await regenerateMyApiToken()).api_token);
      notify('New API key made');
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  // Selecting the key lets the user copy it by hand where the clipboard is
  // refused (plain http, or the permission denied).
  const selectKey = () => {
    const el = keyRef.current;
    const sel = window.getSelection();
    if (!el || !sel) return;
    const range = document.createRange();
    range.selectNodeContents(el);
    sel.removeAllRanges();
    sel.addRange(range);
  };

  const copy = async () => {
    setCopied('');
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      // Without focus or permission some browsers never settle the write.
      await Promise.race([
        navigator.clipboard.writeText(key),
        new Promise((_, reject) => setTimeout(() => reject(new Error('timed out')), 2000)),
      ]);
      setCopied('API key copied.');
    } catch {
      selectKey();
      setCopied('Copying is not allowed here: the key is selected, copy it with Ctrl+C or ⌘C.');
    }
  };

  return (
    <div class="stack-form">
      <h3>API key</h3>
      <p class="muted">
        Apps that support OpenSubsonic API keys can sign in with an API key instead of your
        password: it goes in the app's API key field (sent as the Subsonic <code>apiKey</code>). An
        administrator's scripts send it in the <code>X-API-Token</code> header of{' '}
        <code>/api/admin</code> requests. A new key replaces the old one.
      </p>
      <button type="button" class="btn" disabled={busy} onClick={regenerate}>
        Regenerate API key
      </button>
      {error ? <ErrorBox error={error} /> : null}
      {key && (
        <div class="note" role="status">
          <p>Your new API key (shown only now; the old one no longer works):</p>
          <code class="token" ref={keyRef}>
            {key}
          </code>
          <button type="button" class="btn" onClick={copy}>
            Copy
          </button>
          {copied && <p>{copied}</p>}
        </div>
      )}
    </div>
  );
}

function agentName(ua: string): string {
  if (!ua) return 'Unknown app';
  const browser = /(Firefox|Edg|OPR|Chrome|Safari)\/[\d.]+/.exec(ua)?.[1];
  const os = /(Android|iPhone|iPad|Windows|Mac OS X|Linux|CrOS)/.exec(ua)?.[1];
  if (browser) {
    const name = { Edg: 'Edge', OPR: 'Opera' }[browser] ?? browser;
    return os ? `${name} on ${os.replace('Mac OS X', 'macOS')}` : name;
  }
  return ua.length > 60 ? `${ua.slice(0, 57)}…` : ua;
}

function Sessions() {
  const state = useLoad(() => api.sessions(), []);
  const [error, setError] = useState<unknown>(null);
  const end = async (s: Session) => {
    const what = s.current ? 'This signs you out here.' : `${agentName(s.user_agent)} is signed out.`;
    if (!(await confirmAction(what, 'Sign out session'))) return;
    setError(null);
    try {
      await api.endSession(s.id);
      if (s.current) {
        await signOut();
        return;
      }
      state.setData((d) => ({ sessions: d.sessions.filter((x) => x.id !== s.id) }));
      notify('Session signed out');
    } catch (err) {
      setError(err);
    }
  };
  return (
    <section class="panel" aria-labelledby="sessions-title">
      <h2 id="sessions-title">Sessions</h2>
      <p class="muted">Where you are signed in. Sign out any you do not recognise.</p>
      {error ? <ErrorBox error={error} /> : null}
      <Loaded state={state}>
        {({ sessions }) => (
          <ul class="rows" aria-label="Sessions">
            {sessions.map((s) => (
              <li key={s.id} class="row">
                <div class="row-main">
                  <span class="row-title" title={s.user_agent}>
                    {agentName(s.user_agent)}
                    {s.current && <span class="tag">this device</span>}
                  </span>
                  <span class="muted">
                    Signed in {dateTime(s.created_at)} · last used {dateTime(s.last_seen_at)}
                  </span>
                </div>
                <div class="row-actions">
                  <button
                    type="button"
                    class="btn"
                    aria-label={s.current ? 'Sign out this device' : `Sign out ${agentName(s.user_agent)}, signed in ${dateTime(s.created_at)}`}
                    onClick={() => end(s)}
                  >
                    Sign out
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
    </section>
  );
}
