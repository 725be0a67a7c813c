// Loading a screen's data: its result, its error and a way to try again.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { takePrefetched } from './api';

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  retry: () => void;
  setData: (fn: (old: T) => T) => void;
}

// `early` names a read that may have started with the page (see prefetch).
export function useLoad<T>(
  fn: (signal: AbortSignal) => Promise<T>,
  deps: unknown[],
  early?: string,
): Loaded<T> {
  // The first read, when it started with the page: taken while rendering so
  // that its answer is drawn the moment it is here (effects wait for a paint),
  // or at once when it has already come.
  const first = useRef<{ ctl: AbortController; read?: Promise<T> } | null>(null);
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>(() => {
    const taken = early === undefined ? undefined : takePrefetched<T>(early);
    if (!taken) return { loading: true };
    first.current = { ctl: new AbortController() };
    if (taken.value !== undefined) return { data: taken.value, loading: false };
    first.current.read = taken.promise;
    return { loading: true };
  });
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(fn);
  latest.current = fn;
  const settle = (read: Promise<T>, signal: AbortSignal) =>
    read.then(
      (data) => {
        if (!signal.aborted) setState({ data, loading: false });
      },
      (error: unknown) => {
        if (!signal.aborted) setState({ error, loading: false });
      },
    );
  if (first.current?.read) {
    settle(first.current.read, first.current.ctl.signal);
    first.current.read = undefined;
  }
  useEffect(() => {
    const started = first.current;
    if (started) {
      first.current = null;
      return () => started.ctl.abort();
    }
    const ctl = new AbortController();
    setState((s) => (s.loading && s.data === undefined && !s.error ? s : { loading: true }));
    settle(latest.current(ctl.signal), ctl.signal);
    return () => ctl.abort();
  }, [...deps, attempt]);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  const setData = useCallback(
    (f: (old: T) => T) =>
      setState((s) => (s.data === undefined ? s : { ...s, data: f(s.data) })),
    [],
  );
  return { data: state.data, error: state.error, loading: state.loading, retry, setData };
}

let pageTitle = '';
let trackTitle = '';

function showTitle(): void {
  const main = trackTitle || pageTitle;
  const text = main ? `${main} — tamberlo` : 'tamberlo';
  if (document.title !== text) document.title = text; // not free: the browser redraws its tab
}

// The window title names what plays, else the screen.
export function setTrackTitle(text: string): void {
  trackTitle = text;
  showTitle();
}

export function useTitle(title: string): void {
  useEffect(() => {
    pageTitle = title;
    showTitle();
  }, [title]);
}
