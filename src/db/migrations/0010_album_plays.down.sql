DROP INDEX track_annotations_album_plays;
ALTER TABLE track_annotations DROP CONSTRAINT track_annotations_track_album;
ALTER TABLE track_annotations DROP COLUMN album_id;
ALTER TABLE tracks DROP CONSTRAINT tracks_id_album;
