// Who is signed in. GET /api/me on load decides; any 401 later ends the
// session and brings the sign-in form back with a notice. A browser that was
// signed in last time shows the app at once with the user it remembers, and
// the check confirms or ends that session, so the first screen's reads need
// not wait for it.
import { api, ApiError, forgetPrefetched, setSessionEndedHandler, type User } from './api';
import { engine, player } from './player';
import { Store } from './store';
import { marks, playlistPicker } from './ui';

export interface SessionState {
  status: 'checking' | 'signed-out' | 'signed-in' | 'unreachable';
  user: User | null;
  notice: string; // shown above the sign-in form
  error: unknown; // why the check failed, when unreachable
}

const USER_KEY = 'tamberlo.user';

function rememberedUser(): User | null {
  try {
    const u = JSON.parse(localStorage.getItem(USER_KEY) ?? 'null') as User | null;
    return u && typeof u.id === 'string' && typeof u.username === 'string' ? u : null;
  } catch {
    return null;
  }
}

function remember(user: User | null): void {
  try {
    if (user) localStorage.setItem(USER_KEY, JSON.stringify(user));
    else localStorage.removeItem(USER_KEY);
  } catch {
    // Storage refused (private mode): the app waits for the check each time.
  }
}

const remembered = rememberedUser();

export const session = new Store<SessionState>({
  status: remembered ? 'signed-in' : 'checking',
  user: remembered,
  notice: '',
  error: null,
});

// The saved queue is asked for once per sign-in.
let restored = false;

function ended(notice: string): void {
  remember(null);
  restored = false;
  forgetPrefetched();
  engine.reset();
  marks.set({});
  playlistPicker.set(null);
  session.set({ status: 'signed-out', user: null, notice, error: null });
}

setSessionEndedHandler(() => {
  if (session.get().status === 'signed-in') ended('Your session has ended. Please sign in again.');
});

function signedIn(user: User): void {
  remember(user);
  const was = session.get();
  if (was.status === 'signed-in' && was.user && JSON.stringify(was.user) === JSON.stringify(user)) {
    restoreQueue(); // confirmed as remembered: nothing to redraw
    return;
  }
  if (was.user && was.user.id !== user.id) {
    // Someone else signed in meanwhile: nothing of the remembered user's stays.
    engine.reset();
    restored = false;
  }
  session.set({ status: 'signed-in', user, notice: '', error: null });
  restoreQueue();
}

function restoreQueue(): void {
  if (restored) return;
  restored = true;
  void engine.restore();
}

// On load, with a remembered user, the app is already showing: its queue
// comes back beside the check.
export function startSession(): void {
  if (session.get().status === 'signed-in') restoreQueue();
  void checkSession();
}

export async function checkSession(): Promise<void> {
  const assumed = session.get().status === 'signed-in';
  if (!assumed) session.update({ status: 'checking', error: null });
  try {
    signedIn(await api.me());
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      const now = session.get().status;
      if (now === 'signed-in') ended('Your session has ended. Please sign in again.');
      else if (now === 'checking') session.set({ status: 'signed-out', user: null, notice: '', error: null });
      // Else another read's 401 has already ended it, with its notice.
    } else if (!assumed) {
      session.set({ status: 'unreachable', user: null, notice: '', error: err });
    }
    // Else the server cannot be reached just now: each screen says so itself.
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
  remember(user);
  session.update({ user });
}
