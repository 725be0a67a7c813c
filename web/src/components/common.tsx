// Small pieces every screen uses: loading and error states, covers,
// favourites and ratings.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, errorText, NetworkError, type ItemKind } from '../api';
import { useSelect } from '../store';
import { mark, marks, notify } from '../ui';
import { Icon } from './icons';

export function Loading({ label = 'Loading…' }: { label?: string }) {
  return (
    <p class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {label}
    </p>
  );
}

export function ErrorBox({ error, retry }: { error: unknown; retry?: () => void }) {
  const offline = error instanceof NetworkError;
  const missing = error instanceof ApiError && error.status === 404;
  const title = offline ? 'No connection.' : missing ? 'Not found.' : 'Something went wrong.';
  return (
    <div class="error-box" role="alert">
      <p>
        <strong>{title}</strong> {errorText(error)}
      </p>
      {retry && !missing && (
        <button type="button" class="btn" onClick={retry}>
          Retry
        </button>
      )}
    </div>
  );
}

// Renders loading and error states, else the children with the data.
export function Loaded<T>({
  state,
  children,
}: {
  state: { data: T | undefined; error: unknown; loading: boolean; retry: () => void };
  children: (data: T) => ComponentChildren;
}) {
  if (state.error) return <ErrorBox error={state.error} retry={state.retry} />;
  if (state.loading || state.data === undefined) return <Loading />;
  return <>{children(state.data)}</>;
}

// An album cover or artist image; a neutral tile when there is none (no
// link, or the link fails). The tile takes the picture's name, so a cover
// with a name is named either way and a decorative one stays decorative.
export function Cover({
  src,
  size,
  alt = '',
  round = false,
  priority = false,
}: {
  src?: string;
  size: number;
  alt?: string;
  round?: boolean;
  // The picture at the top of a screen: fetched first, never deferred.
  priority?: boolean;
}) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const cls = `cover${round ? ' round' : ''}`;
  if (failed || !src) {
    return (
      <span class={`${cls} placeholder`} role={alt ? 'img' : undefined} aria-label={alt || undefined}>
        <svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">
          <path
            fill="currentColor"
            d="M12 3v10.6A4 4 0 1 0 14 17V7h4V3z"
          />
        </svg>
      </span>
    );
  }
  return (
    <img
      class={cls}
      src={src}
      alt={alt}
      width={size}
      height={size}
      loading={priority ? 'eager' : 'lazy'}
      fetchpriority={priority ? 'high' : undefined}
      decoding="async"
      onError={() => setFailed(true)}
    />
  );
}

export function Favourite({
  kind,
  id,
  starred,
  onChange,
}: {
  kind: ItemKind;
  id: string;
  starred: boolean;
  onChange?: (on: boolean) => void;
}) {
  const on = useSelect(marks, (m) => m[`${kind}:${id}`]?.starred) ?? starred;
  const toggle = async () => {
    const next = !on;
    mark(kind, id, { starred: next });
    try {
      await api.star(kind, id, next);
      onChange?.(next);
      notify(next ? 'Added to favourites' : 'Removed from favourites');
    } catch (err) {
      mark(kind, id, { starred: !next });
      notify(`Could not change the favourite: ${errorText(err)}`);
    }
  };
  return (
    <button
      type="button"
      class={`icon-btn fav${on ? ' on' : ''}`}
      aria-label="Favourite"
      aria-pressed={on}
      title={on ? 'Remove from favourites' : 'Add to favourites'}
      onClick={toggle}
    >
      <Icon name={on ? 'heart' : 'heartOutline'} />
    </button>
  );
}

export function Rating({
  kind,
  id,
  rating,
  onChange,
}: {
  kind: ItemKind;
  id: string;
  rating: number;
  onChange?: (rating: number) => void;
}) {
  const value = useSelect(marks, (m) => m[`${kind}:${id}`]?.rating) ?? rating;
  const rate = async (n: number) => {
    const next = n === value ? 0 : n; // the same star again clears it
    const old = value;
    mark(kind, id, { rating: next });
    try {
      await api.rate(kind, id, next);
      onChange?.(next);
      notify(next ? `Rated ${next} of 5` : 'Rating removed');
    } catch (err) {
      mark(kind, id, { rating: old });
      notify(`Could not change the rating: ${errorText(err)}`);
    }
  };
  return (
    <span class="rating" role="group" aria-label="Rating">
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          key={n}
          type="button"
          class={`star${n <= value ? ' on' : ''}`}
          aria-label={`Rate ${n} ${n === 1 ? 'star' : 'stars'}`}
          aria-pressed={n === value}
          onClick={() => rate(n)}
        >
          <Icon name="star" />
        </button>
      ))}
    </span>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}
