DROP INDEX artist_annotations_rated;
DROP INDEX album_annotations_rated;
DROP INDEX track_annotations_rated;
DROP TABLE now_playing;
