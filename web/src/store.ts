// A value that screens subscribe to; the player and the session live in
// these so that any component can read them without passing props down.
import { useEffect, useRef, useState } from 'preact/hooks';

export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(next: T): void {
    if (next === this.value) return;
    this.value = next;
    for (const fn of [...this.listeners]) fn();
  }

  update(patch: Partial<T>): void {
    this.set({ ...this.value, ...patch });
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

const whole = <T>(value: T): T => value;

export function useStore<T>(store: Store<T>): T {
  return useSelect(store, whole);
}

// One value picked from a store: the component redraws only when it changes,
// not on every change of the store (the player's changes many times a song).
export function useSelect<T, V>(store: Store<T>, pick: (value: T) => V): V {
  const value = pick(store.get());
  const [, force] = useState(0);
  const last = useRef(value);
  const latest = useRef(pick);
  last.current = value;
  latest.current = pick;
  useEffect(() => {
    const check = () => {
      if (!Object.is(latest.current(store.get()), last.current)) force((n) => n + 1);
    };
    check(); // a change between the render and this subscription
    return store.subscribe(check);
  }, [store]);
  return value;
}
