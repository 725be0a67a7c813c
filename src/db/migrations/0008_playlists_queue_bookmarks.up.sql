-- What each user keeps of the catalogue beyond annotations: playlists, the
-- saved play queue and bookmarks. Everything goes with its user and with
-- the tracks it names.

CREATE TABLE playlists (
    id         uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    owner_id   uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name       text        NOT NULL CHECK (char_length(name) BETWEEN 1 AND 1000),
    comment    text        NOT NULL DEFAULT '',
    public     boolean     NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    changed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX playlists_owner ON playlists (owner_id);

-- Entries are read in (position, id) order; a deleted track leaves a gap in
-- the positions, which that order passes over. The identity keeps the order
-- total without a unique position, so a whole list is replaced in one
-- statement.
CREATE TABLE playlist_entries (
    id          bigint  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    playlist_id uuid    NOT NULL REFERENCES playlists (id) ON DELETE CASCADE,
    position    integer NOT NULL,
    track_id    uuid    NOT NULL REFERENCES tracks (id) ON DELETE CASCADE
);
CREATE INDEX playlist_entries_order ON playlist_entries (playlist_id, position, id);
CREATE INDEX playlist_entries_track ON playlist_entries (track_id);

CREATE TABLE play_queues (
    user_id       uuid        PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    current_index integer     NOT NULL DEFAULT 0,
    position_ms   bigint      NOT NULL DEFAULT 0,
    changed_at    timestamptz NOT NULL DEFAULT now(),
    changed_by    text        NOT NULL DEFAULT ''
);

CREATE TABLE play_queue_entries (
    id       bigint  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id  uuid    NOT NULL REFERENCES play_queues (user_id) ON DELETE CASCADE,
    position integer NOT NULL,
    track_id uuid    NOT NULL REFERENCES tracks (id) ON DELETE CASCADE
);
CREATE INDEX play_queue_entries_order ON play_queue_entries (user_id, position, id);
CREATE INDEX play_queue_entries_track ON play_queue_entries (track_id);

CREATE TABLE bookmarks (
    user_id     uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    track_id    uuid        NOT NULL REFERENCES tracks (id) ON DELETE CASCADE,
    position_ms bigint      NOT NULL CHECK (position_ms >= 0),
    comment     text        NOT NULL DEFAULT '',
    created_at  timestamptz NOT NULL DEFAULT now(),
    changed_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, track_id)
);
CREATE INDEX bookmarks_track ON bookmarks (track_id);
