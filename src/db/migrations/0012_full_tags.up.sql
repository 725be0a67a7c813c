-- MusicBrainz identifiers name what a file belongs to, not one row: two
-- files may carry one recording, two spellings of an artist one artist id.
-- Lookups by them stay quick without making them unique.
DROP INDEX tracks_mbid_unique;
DROP INDEX albums_mbid_unique;
DROP INDEX artists_mbid_unique;
CREATE INDEX tracks_mbid ON tracks (mbid) WHERE mbid IS NOT NULL;
CREATE INDEX albums_mbid ON albums (mbid) WHERE mbid IS NOT NULL;
CREATE INDEX artists_mbid ON artists (mbid) WHERE mbid IS NOT NULL;

-- An album is keyed by its album artist and title; artist_display is the
-- album artist as tagged ("A & B"), artist_id its first album artist.
-- scanner_version tells which tag reader last filled the album's fields.
ALTER TABLE albums
    ADD COLUMN artist_display     text,
    ADD COLUMN compilation        boolean NOT NULL DEFAULT false,
    ADD COLUMN original_date      date,
    ADD COLUMN release_types      text[]  NOT NULL DEFAULT '{}',
    ADD COLUMN record_labels      text[]  NOT NULL DEFAULT '{}',
    ADD COLUMN release_group_mbid text,
    ADD COLUMN scanner_version    integer NOT NULL DEFAULT 0;

-- artist_display is the track artist as tagged; artist_id stays the first
-- of its artists. mbid is the recording, release_track_mbid the track of
-- the release.
ALTER TABLE tracks
    ADD COLUMN artist_display         text,
    ADD COLUMN sort_title             text,
    ADD COLUMN track_total            integer,
    ADD COLUMN disc_total             integer,
    ADD COLUMN disc_subtitle          text,
    ADD COLUMN release_track_mbid     text,
    ADD COLUMN isrc                   text,
    ADD COLUMN bpm                    integer,
    ADD COLUMN comment                text,
    ADD COLUMN lyrics                 text,
    ADD COLUMN replay_gain_track_gain double precision,
    ADD COLUMN replay_gain_track_peak double precision,
    ADD COLUMN replay_gain_album_gain double precision,
    ADD COLUMN replay_gain_album_peak double precision,
    ADD COLUMN sample_rate            integer,
    ADD COLUMN bit_depth              integer,
    ADD COLUMN channels               integer,
    ADD COLUMN content_type           text;

-- Every artist and genre of a track, and every album artist, in tag order.
CREATE TABLE genres (
    id   uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL UNIQUE
);

CREATE TABLE track_genres (
    track_id uuid    NOT NULL REFERENCES tracks (id) ON DELETE CASCADE,
    genre_id uuid    NOT NULL REFERENCES genres (id) ON DELETE CASCADE,
    position integer NOT NULL,
    PRIMARY KEY (track_id, position)
);
CREATE INDEX track_genres_genre ON track_genres (genre_id);

CREATE TABLE track_artists (
    track_id  uuid    NOT NULL REFERENCES tracks (id) ON DELETE CASCADE,
    artist_id uuid    NOT NULL REFERENCES artists (id) ON DELETE CASCADE,
    position  integer NOT NULL,
    PRIMARY KEY (track_id, position)
);
CREATE INDEX track_artists_artist ON track_artists (artist_id);

CREATE TABLE album_artists (
    album_id  uuid    NOT NULL REFERENCES albums (id) ON DELETE CASCADE,
    artist_id uuid    NOT NULL REFERENCES artists (id) ON DELETE CASCADE,
    position  integer NOT NULL,
    PRIMARY KEY (album_id, position)
);
CREATE INDEX album_artists_artist ON album_artists (artist_id);

-- The lists of the rows already stored, until the next scan reads them again.
INSERT INTO track_artists (track_id, artist_id, position) SELECT id, artist_id, 0 FROM tracks;
INSERT INTO album_artists (album_id, artist_id, position) SELECT id, artist_id, 0 FROM albums;
INSERT INTO genres (name)
    SELECT DISTINCT genre FROM tracks WHERE genre IS NOT NULL AND btrim(genre) <> '';
INSERT INTO track_genres (track_id, genre_id, position)
    SELECT t.id, g.id, 0 FROM tracks t JOIN genres g ON g.name = t.genre;
