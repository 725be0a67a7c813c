// One artist: picture, favourite, rating and albums.
import { api, paths, sized } from '../api';
import { AlbumGrid } from '../components/AlbumGrid';
import { Cover, Empty, Favourite, Loaded, Rating } from '../components/common';
import { plural } from '../format';
import { useLoad, useTitle } from '../hooks';

export function ArtistPage({ id }: { id: string }) {
  const state = useLoad(() => api.artist(id), [id], paths.artist(id));
  useTitle(state.data?.name ?? 'Artist');
  return (
    <div class="page">
      <Loaded state={state}>
        {(artist) => {
          const albums = artist.albums
            .slice()
            .sort((a, b) => (a.year ?? 9999) - (b.year ?? 9999) || a.title.localeCompare(b.title));
          return (
            <>
              <header class="hero">
                <Cover src={sized(artist.image_url, 300)} size={200} round priority />
                <div class="hero-text">
                  <p class="kind">Artist</p>
                  <h1 tabIndex={-1}>{artist.name}</h1>
                  <p class="muted">{plural(artist.albums.length, 'album')}</p>
                  <div class="hero-actions">
                    <Favourite kind="artists" id={artist.id} starred={artist.starred} />
                    <Rating kind="artists" id={artist.id} rating={artist.rating} />
                  </div>
                </div>
              </header>
              <h2>Albums</h2>
              {albums.length ? (
                <AlbumGrid albums={albums} label={`Albums by ${artist.name}`} showArtist={false} />
              ) : (
                <Empty>No albums.</Empty>
              )}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}
