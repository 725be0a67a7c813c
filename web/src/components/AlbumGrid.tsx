// Album covers in a grid, each with a quick "play" button.
import { api, errorText, sized, type Album } from '../api';
import { engine } from '../player';
import { notify } from '../ui';
import { Cover } from './common';
import { Icon } from './icons';

async function playAlbum(album: Album): Promise<void> {
  try {
    const detail = await api.album(album.id);
    engine.playTracks(detail.tracks, 0);
  } catch (err) {
    notify(`Could not play “${album.title}”: ${errorText(err)}`);
  }
}

export function AlbumGrid({
  albums,
  label,
  showArtist = true,
  row = false,
}: {
  albums: Album[];
  label: string;
  showArtist?: boolean;
  row?: boolean; // one scrolling row (home) instead of wrapping
}) {
  return (
    <ul class={row ? 'grid scroller' : 'grid'} aria-label={label}>
      {albums.map((a) => (
        <li key={a.id} class="card">
          <a href={`/albums/${a.id}`} class="card-link">
            <Cover src={sized(a.cover_url, 300)} size={300} />
            <span class="card-title">{a.title}</span>
          </a>
          <span class="card-sub">
            {showArtist && <a href={`/artists/${a.album_artist_id}`}>{a.album_artist_name}</a>}
            {showArtist && a.year ? ' · ' : ''}
            {a.year ?? ''}
          </span>
          <span class="card-overlay">
            <button
              type="button"
              class="card-play"
              aria-label={`Play ${a.title}`}
              title={`Play ${a.title}`}
              onClick={() => playAlbum(a)}
            >
              <Icon name="play" />
            </button>
          </span>
        </li>
      ))}
    </ul>
  );
}
