// Page-wide helpers: short announcements, a confirmation prompt and the
// "Add to playlist" chooser, each drawn once by the app shell.
import type { ItemKind, Track } from './api';
import { Store } from './store';

// Announcements read out by screen readers and shown briefly on screen.
export const notice = new Store<{ text: string; id: number }>({ text: '', id: 0 });
let noticeTimer = 0;

export function notify(text: string): void {
  notice.set({ text, id: notice.get().id + 1 });
  clearTimeout(noticeTimer);
  noticeTimer = window.setTimeout(() => notice.set({ text: '', id: notice.get().id }), 4000);
}

export interface ConfirmRequest {
  message: string;
  action: string; // the label of the confirming button
  resolve: (ok: boolean) => void;
}

export const confirmation = new Store<ConfirmRequest | null>(null);

export function confirmAction(message: string, action: string): Promise<boolean> {
  return new Promise((resolve) => {
    confirmation.get()?.resolve(false);
    confirmation.set({ message, action, resolve });
  });
}

// The tracks waiting for the user to choose a playlist.
export const playlistPicker = new Store<Track[] | null>(null);

export function choosePlaylistFor(tracks: Track[]): void {
  playlistPicker.set(tracks);
}

// Stars and ratings changed in this session, by item: every place that
// shows the same item (a track in its album and in the player) follows.
export type Mark = { starred?: boolean; rating?: number };
export const marks = new Store<Record<string, Mark>>({});

export function mark(kind: ItemKind, id: string, patch: Mark): void {
  const key = `${kind}:${id}`;
  marks.set({ ...marks.get(), [key]: { ...marks.get()[key], ...patch } });
}
