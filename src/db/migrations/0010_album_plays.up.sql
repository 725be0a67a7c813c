-- Album lists and records sum a user's plays by album. Reading the album
-- from each track made every such answer join the user's whole play history
-- with the tracks, so each annotation row carries its track's album, kept
-- right by the database: the foreign key moves it with the track when a
-- rescan files the track under another album, so album totals cannot drift.
ALTER TABLE tracks ADD CONSTRAINT tracks_id_album UNIQUE (id, album_id);
ALTER TABLE track_annotations ADD COLUMN album_id uuid;
UPDATE track_annotations ta SET album_id = t.album_id FROM tracks t WHERE t.id = ta.track_id;
ALTER TABLE track_annotations ALTER COLUMN album_id SET NOT NULL;
ALTER TABLE track_annotations ADD CONSTRAINT track_annotations_track_album
    FOREIGN KEY (track_id, album_id) REFERENCES tracks (id, album_id)
    ON UPDATE CASCADE ON DELETE CASCADE;
CREATE INDEX track_annotations_album_plays ON track_annotations (user_id, album_id)
    INCLUDE (play_count, last_played_at) WHERE play_count > 0;
