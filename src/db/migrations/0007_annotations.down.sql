DROP TABLE IF EXISTS artist_annotations;
DROP TABLE IF EXISTS album_annotations;
DROP TABLE IF EXISTS track_annotations;
