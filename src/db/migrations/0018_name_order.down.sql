DROP INDEX artists_listed, artists_listed_newest, artists_sort_name, albums_sort_title;
CREATE INDEX artists_sort_name ON artists (sort_name);
CREATE INDEX albums_sort_title ON albums (sort_title);
DROP TRIGGER albums_emptied ON albums;
DROP TRIGGER albums_moved ON albums;
DROP TRIGGER albums_lost ON albums;
DROP TRIGGER albums_gained ON albums;
DROP FUNCTION artists_albums_emptied(), artists_album_moved(), artists_lose_albums(),
  artists_gain_albums();
ALTER TABLE artists DROP COLUMN has_albums;

DROP INDEX tracks_search_start, tracks_search_order;
CREATE INDEX tracks_search_start ON tracks (left(search_name, 2), left(title, 500), id);
CREATE INDEX tracks_search_order ON tracks (left(title, 500), id);

ALTER TABLE playlists ALTER COLUMN name TYPE text COLLATE "default";
ALTER TABLE genres ALTER COLUMN name TYPE text COLLATE "default";
ALTER TABLE albums ALTER COLUMN sort_title TYPE text COLLATE "default";
ALTER TABLE artists ALTER COLUMN sort_name TYPE text COLLATE "default";
DROP COLLATION name_order;

ANALYZE artists, albums, tracks, genres, playlists;
