// History-style routes: the server answers every unknown path with the
// page, so links change the address without a reload.
import { useEffect, useState } from 'preact/hooks';
import { forgetPrefetched } from './api';

const listeners = new Set<() => void>();

function emit(): void {
  forgetPrefetched(); // they were for the screen the page opened at
  for (const fn of [...listeners]) fn();
}

window.addEventListener('popstate', emit);

export function navigate(to: string, replace = false): void {
  const here = location.pathname + location.search;
  if (to === here) return;
  if (replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  if (!replace) window.scrollTo(0, 0);
  emit();
}

export interface Where {
  path: string;
  query: URLSearchParams;
}

export function useLocation(): Where {
  const [, force] = useState(0);
  useEffect(() => {
    const fn = () => force((n) => n + 1);
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, []);
  return { path: location.pathname, query: new URLSearchParams(location.search) };
}

// A plain left click on a same-site link is handled here; any other click
// (new tab, modifiers) is left to the browser.
export function followLink(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey)
    return;
  const a = (e.target as Element).closest('a');
  if (!a || a.target || a.hasAttribute('download')) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith('/api/')) return;
  e.preventDefault();
  navigate(url.pathname + url.search);
}
