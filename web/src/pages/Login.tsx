// The sign-in form, and the notice of why it is back (session ended).
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../api';
import { useTitle } from '../hooks';
import iconUrl from '../icon.svg';
import { session, signIn } from '../session';
import { useStore } from '../store';

export function Login() {
  useTitle('Sign in');
  const { notice } = useStore(session);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await signIn(username.trim(), password);
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError('Wrong username or password.');
      else if (err instanceof ApiError && err.status === 429)
        setError('Too many failed attempts. Wait a few minutes and try again.');
      else setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <main class="login" id="main">
      <form class="login-box" onSubmit={submit} aria-labelledby="login-title">
        <div class="brand big" aria-hidden="true">
          <img class="logo" src={iconUrl} alt="" width={30} height={30} />
          tamberlo
        </div>
        <h1 id="login-title">Sign in</h1>
        {notice && (
          <p class="note" role="status">
            {notice}
          </p>
        )}
        <label>
          <span>Username</span>
          <input
            ref={first}
            name="username"
            type="text"
            autoComplete="username"
            autoCapitalize="none"
            spellcheck={false}
            required
            value={username}
            onInput={(e) => setUsername(e.currentTarget.value)}
          />
        </label>
        <label>
          <span>Password</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        {error && (
          <p class="field-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="btn primary wide" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
      </form>
    </main>
  );
}
