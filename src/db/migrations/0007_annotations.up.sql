-- What each user keeps of the catalogue: stars, ratings and, for tracks,
-- plays. An album's plays are never stored: they are the sum of its tracks'
-- plays, so they cannot drift. Rows go with their user and their item.
CREATE TABLE track_annotations (
    user_id        uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    track_id       uuid        NOT NULL REFERENCES tracks (id) ON DELETE CASCADE,
    starred_at     timestamptz,
    rating         smallint    NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
    play_count     bigint      NOT NULL DEFAULT 0 CHECK (play_count >= 0),
    last_played_at timestamptz,
    PRIMARY KEY (user_id, track_id)
);
CREATE INDEX track_annotations_track ON track_annotations (track_id);
CREATE INDEX track_annotations_starred ON track_annotations (user_id, starred_at DESC)
    WHERE starred_at IS NOT NULL;
CREATE INDEX track_annotations_plays ON track_annotations (user_id, play_count DESC)
    WHERE play_count > 0;
CREATE INDEX track_annotations_played ON track_annotations (user_id, last_played_at DESC)
    WHERE last_played_at IS NOT NULL;

CREATE TABLE album_annotations (
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    album_id   uuid        NOT NULL REFERENCES albums (id) ON DELETE CASCADE,
    starred_at timestamptz,
    rating     smallint    NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
    PRIMARY KEY (user_id, album_id)
);
CREATE INDEX album_annotations_album ON album_annotations (album_id);
CREATE INDEX album_annotations_starred ON album_annotations (user_id, starred_at DESC)
    WHERE starred_at IS NOT NULL;
CREATE INDEX album_annotations_rating ON album_annotations (user_id, rating DESC)
    WHERE rating > 0;

CREATE TABLE artist_annotations (
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    artist_id  uuid        NOT NULL REFERENCES artists (id) ON DELETE CASCADE,
    starred_at timestamptz,
    rating     smallint    NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
    PRIMARY KEY (user_id, artist_id)
);
CREATE INDEX artist_annotations_artist ON artist_annotations (artist_id);
CREATE INDEX artist_annotations_starred ON artist_annotations (user_id, starred_at DESC)
    WHERE starred_at IS NOT NULL;
