// Loading a screen's data: its result, its error and a way to try again.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  retry: () => void;
  setData: (fn: (old: T) => T) => void;
}

export function useLoad<T>(fn: (signal: AbortSignal) => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>({
    loading: true,
  });
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    const ctl = new AbortController();
    setState({ loading: true });
    latest.current(ctl.signal).then(
      (data) => {
        if (!ctl.signal.aborted) setState({ data, loading: false });
      },
      (error: unknown) => {
        if (!ctl.signal.aborted) setState({ error, loading: false });
      },
    );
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
  document.title = main ? `${main} — tamberlo` : 'tamberlo';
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
