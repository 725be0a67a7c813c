DROP INDEX tracks_search_start, tracks_search_order;
CREATE INDEX tracks_search_start ON tracks (left(search_name, 2), left(title, 500), id);
CREATE INDEX tracks_search_order ON tracks (left(title, 500), id);

ALTER TABLE playlists ALTER COLUMN name TYPE text COLLATE "default";
ALTER TABLE genres ALTER COLUMN name TYPE text COLLATE "default";
ALTER TABLE albums ALTER COLUMN sort_title TYPE text COLLATE "default";
ALTER TABLE artists ALTER COLUMN sort_name TYPE text COLLATE "default";
DROP COLLATION name_order;

ANALYZE artists, albums, tracks, genres, playlists;
