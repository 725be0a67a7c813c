// Who is signed in. GET /api/me on load decides; any 401 later ends the
// session and brings the sign-in form back with a notice.
import { api, ApiError, setSessionEndedHandler, type User } from './api';
import { engine, player } from './player';
import { Store } from './store';
import { marks, playlistPicker } from './ui';

export interface SessionState {
  status: 'checking' | 'signed-out' | 'signed-in' | 'unreachable';
  user: User | null;
  notice: string; // shown above the sign-in form
  error: unknown; // why the check failed, when unreachable
}

export const session = new Store<SessionState>({
  status: 'checking',
  user: null,
  notice: '',
  error: null,
});

function ended(notice: string): void {
  engine.reset();
  marks.set({});
  playlistPicker.set(null);
  session.set({ status: 'signed-out', user: null, notice, error: null });
}

setSessionEndedHandler(() => {
  if (session.get().status === 'signed-in') ended('Your session has ended. Please sign in again.');
});

function signedIn(user: User): void {
  session.set({ status: 'signed-in', user, notice: '', error: null });
  void engine.restore();
}

export async function checkSession(): Promise<void> {
  session.update({ status: 'checking', error: null });
  try {
    signedIn(await api.me());
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      session.set({ status: 'signed-out', user: null, notice: '', error: null });
    } else {
      session.set({ status: 'unreachable', user: null, notice: '', error: err });
    }
  }
}

export async function signIn(username: string, password: string): Promise<void> {
  const res = await api.login(username, password);
  signedIn(res.user);
}

export async function signOut(): Promise<void> {
  // The queue is saved while the session can still save it.
  if (engine.hasStarted() || player.get().queue.length) await engine.persist(false);
  try {
    await api.logout();
  } catch {
    // Signed out here whatever the server says: the cookie is its to clear.
  }
  ended('You have signed out.');
}

export function updateUser(user: User): void {
  session.update({ user });
}
