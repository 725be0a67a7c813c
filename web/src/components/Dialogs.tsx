// Modal dialogs (native <dialog>: focus stays inside, Escape closes) and
// the live region that reads out short notices.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Playlist } from '../api';
import { plural } from '../format';
import { session } from '../session';
import { useStore } from '../store';
import { confirmation, notice, notify, playlistPicker } from '../ui';
import { ErrorBox, Loading } from './common';

function Modal({
  open,
  onClose,
  labelledBy,
  children,
}: {
  open: boolean;
  onClose: () => void;
  labelledBy: string;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class="modal"
      aria-labelledby={labelledBy}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        // A click on the backdrop (the dialog itself, outside its box) closes it.
        if (e.target === ref.current) onClose();
      }}
    >
      {open && <div class="modal-box">{children}</div>}
    </dialog>
  );
}

export function ConfirmDialog() {
  const req = useStore(confirmation);
  const answer = (ok: boolean) => {
    req?.resolve(ok);
    confirmation.set(null);
  };
  return (
    <Modal open={!!req} onClose={() => answer(false)} labelledBy="confirm-title">
      {req && (
        <>
          <h2 id="confirm-title">{req.action}</h2>
          <p>{req.message}</p>
          <div class="modal-actions">
            <button type="button" class="btn" onClick={() => answer(false)}>
              Cancel
            </button>
            <button type="button" class="btn danger" onClick={() => answer(true)}>
              {req.action}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

export function PlaylistPicker() {
  const tracks = useStore(playlistPicker);
  const me = useStore(session).user;
  const [lists, setLists] = useState<Playlist[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const open = !!tracks;

  useEffect(() => {
    if (!open) return;
    setLists(null);
    setError(null);
    setName('');
    api.playlists().then(
      (r) => setLists(r.playlists.filter((p) => p.owner === me?.username)),
      (err: unknown) => setError(err),
    );
  }, [open, attempt]);

  const close = () => playlistPicker.set(null);
  const what = tracks?.length === 1 ? `“${tracks[0].title}”` : plural(tracks?.length ?? 0, 'track');

  const addTo = async (p: Playlist) => {
    if (!tracks) return;
    setBusy(true);
    try {
      await api.appendPlaylistTracks(p.id, tracks.map((t) => t.id));
      notify(`Added ${what} to “${p.name}”`);
      close();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const create = async (e: Event) => {
    e.preventDefault();
    if (!tracks || !name.trim()) return;
    setBusy(true);
    try {
      const p = await api.createPlaylist(name.trim(), false, tracks.map((t) => t.id));
      notify(`Created “${p.name}” with ${what}`);
      close();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onClose={close} labelledBy="picker-title">
      <h2 id="picker-title">Add to playlist</h2>
      <p class="muted">{what}</p>
      {error ? <ErrorBox error={error} retry={() => setAttempt((n) => n + 1)} /> : null}
      {!lists && !error && <Loading />}
      {lists && lists.length > 0 && (
        <ul class="picker" aria-label="Your playlists">
          {lists.map((p) => (
            <li key={p.id}>
              <button type="button" class="btn wide" disabled={busy} onClick={() => addTo(p)}>
                {p.name}
                <span class="muted"> · {plural(p.song_count, 'track')}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {lists && lists.length === 0 && <p class="muted">You have no playlists yet.</p>}
      <form class="inline-form" onSubmit={create}>
        <label>
          <span>New playlist name</span>
          <input
            type="text"
            value={name}
            required
            maxLength={200}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
        <button type="submit" class="btn primary" disabled={busy || !name.trim()}>
          Create playlist
        </button>
      </form>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={close}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}

export function Notices() {
  const n = useStore(notice);
  return (
    <div class={`toast${n.text ? ' show' : ''}`} role="status" aria-live="polite">
      {n.text}
    </div>
  );
}
