import { render } from 'preact';
import { App, prefetchFor, preloadCover } from './App';
import { engine } from './player';
import { session, startSession } from './session';
import './styles.css';

engine.installMediaSession();
startSession();
preloadCover(location.pathname);
// Without a remembered session the first screen waits for the check: its
// reads go beside it rather than after it. With one, the screen draws at
// once and asks for them itself.
if (session.get().status !== 'signed-in') prefetchFor(location.pathname);
// Drawn in a task of its own, after the requests above have gone out: the
// page is never busy for long at a stretch.
setTimeout(() => {
  const root = document.getElementById('app')!;
  root.textContent = '';
  render(<App />, root);
});
