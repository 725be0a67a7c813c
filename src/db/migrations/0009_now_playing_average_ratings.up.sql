-- Who plays what, shared by every instance on this database. Unlogged: a
-- notice lives minutes, so losing the table in a crash costs nothing and
-- saves the write-ahead log a write per notice. One row per user and player
-- (a phone and a desktop play at once); rows go with their user and track.
CREATE UNLOGGED TABLE now_playing (
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    player     text        NOT NULL,
    track_id   uuid        NOT NULL REFERENCES tracks (id) ON DELETE CASCADE,
    started_at timestamptz NOT NULL,
    PRIMARY KEY (user_id, player)
);
CREATE INDEX now_playing_started ON now_playing (started_at DESC);
CREATE INDEX now_playing_track ON now_playing (track_id);

-- Average ratings are read for every record of an answer: only rated rows,
-- read from the index alone.
CREATE INDEX track_annotations_rated ON track_annotations (track_id, rating) WHERE rating > 0;
CREATE INDEX album_annotations_rated ON album_annotations (album_id, rating) WHERE rating > 0;
CREATE INDEX artist_annotations_rated ON artist_annotations (artist_id, rating) WHERE rating > 0;
