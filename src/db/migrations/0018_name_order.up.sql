-- Names in the order people read them, whatever the database's locale: the
-- Unicode root collation (CLDR "und"), in which accents and letter case only
-- decide between names otherwise alike ("ábc" < "Abd" < "abe"), "Ágætis"
-- stands among the A's, "Ólöf", "Øystein" and "Öhman" among the O's, and
-- punctuation, symbols and digits come before the letters, then the scripts
-- in turn (Latin, Greek, Cyrillic, ..., Han). A database made with the C or
-- C.UTF-8 locale orders by code point, which files every accented name after
-- "Z". The server's index headings come from the same collation (ICU), so a
-- heading gathers names that stand together.
--
-- A collation of the columns rather than a folded sort key beside them,
-- chosen by measurement on the benchmark library (bench/
-- subsonic_catalogue.sh, 10,000 artists, 300,000 songs). Paged lists and
-- searches walk indexes in the collation (below, the lists' indexes hold
-- their whole order, identifier included, so no sort follows) with the
-- same plans as before, and are as fast or faster. A sort of many rows
-- costs more than under C.UTF-8 only where names share their first eight
-- bytes, which defeats PostgreSQL's abbreviated keys, as the benchmark's
-- do in groups of 48 ("Amber Love 123"): all 10,000 artists sort in about
-- 3 ms more. On varied names ICU sorts faster than C.UTF-8 (30,000 random
-- names: 21 against 25 ms). A folded key in the C collation sorted as fast
-- as before, but it is one more column and index per table written on
-- every scan, and an approximation of the collation in SQL (unaccent
-- spells "Þ" "TH" where the collation files it after Z, and leaves
-- symbols beyond ASCII after the letters) that the index headings would
-- contradict. With the collation every statement that orders by a sort
-- column, now or later, gets the rule without saying so, and the database
-- and the server order by the same ICU data. Deterministic: names that
-- differ in any byte stay different, so equality, unique indexes and LIKE
-- behave as before.
--
-- After an upgrade of the ICU library PostgreSQL warns that the collation's
-- version changed; then REINDEX the indexes below and
-- ALTER COLLATION name_order REFRESH VERSION.
CREATE COLLATION name_order (provider = icu, locale = 'und');

-- Every index on these columns (the plain ones and those on
-- left(..., 500) that searches read in order) is rebuilt in the collation,
-- which the statements' ORDER BY then shares.
ALTER TABLE artists ALTER COLUMN sort_name TYPE text COLLATE name_order;
ALTER TABLE albums ALTER COLUMN sort_title TYPE text COLLATE name_order;
ALTER TABLE genres ALTER COLUMN name TYPE text COLLATE name_order;
ALTER TABLE playlists ALTER COLUMN name TYPE text COLLATE name_order;

-- Songs are listed by their title, which the search columns are generated
-- from and a trigger watches (so its collation cannot change): the
-- statements name the collation, and the indexes they read are built in it.
DROP INDEX tracks_search_start, tracks_search_order;
CREATE INDEX tracks_search_start
  ON tracks (left(search_name, 2), left(title COLLATE name_order, 500), id);
CREATE INDEX tracks_search_order ON tracks (left(title COLLATE name_order, 500), id);

-- Artist lists hold the artists of at least one album (as its album
-- artist). Whether an artist has one is kept on the artist, so that a page
-- of the list reads one index in order rather than looking for albums
-- artist by artist (which made a page deep in the list several times
-- slower); the triggers keep it as albums come, go or change artist,
-- whichever statement writes them.
ALTER TABLE artists ADD COLUMN has_albums boolean NOT NULL DEFAULT false;
UPDATE artists SET has_albums = true WHERE id IN (SELECT artist_id FROM albums);

CREATE FUNCTION artists_gain_albums() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE artists SET has_albums = true
  WHERE NOT has_albums AND id IN (SELECT artist_id FROM new_albums);
  RETURN NULL;
END $$;

CREATE FUNCTION artists_lose_albums() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE artists SET has_albums = false
  WHERE has_albums AND id IN (SELECT artist_id FROM old_albums)
    AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.artist_id = artists.id);
  RETURN NULL;
END $$;

-- No scan moves an album (it is keyed on its artist); any other writer may.
CREATE FUNCTION artists_album_moved() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE artists SET has_albums = true WHERE id = NEW.artist_id AND NOT has_albums;
  UPDATE artists SET has_albums = false
  WHERE id = OLD.artist_id AND has_albums
    AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.artist_id = OLD.artist_id);
  RETURN NULL;
END $$;

CREATE FUNCTION artists_albums_emptied() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE artists SET has_albums = false WHERE has_albums;
  RETURN NULL;
END $$;

CREATE TRIGGER albums_gained AFTER INSERT ON albums
  REFERENCING NEW TABLE AS new_albums
  FOR EACH STATEMENT EXECUTE FUNCTION artists_gain_albums();
CREATE TRIGGER albums_lost AFTER DELETE ON albums
  REFERENCING OLD TABLE AS old_albums
  FOR EACH STATEMENT EXECUTE FUNCTION artists_lose_albums();
CREATE TRIGGER albums_moved AFTER UPDATE OF artist_id ON albums
  FOR EACH ROW WHEN (OLD.artist_id IS DISTINCT FROM NEW.artist_id)
  EXECUTE FUNCTION artists_album_moved();
CREATE TRIGGER albums_emptied AFTER TRUNCATE ON albums
  FOR EACH STATEMENT EXECUTE FUNCTION artists_albums_emptied();

-- The lists' orders in full, identifier included, so that a page is a walk
-- along an index with no sort after it: comparing names in the collation
-- costs more than comparing bytes, and an incremental sort on the name's
-- index compared every name with the one before it.
DROP INDEX artists_sort_name, albums_sort_title;
CREATE INDEX artists_sort_name ON artists (sort_name, id);
CREATE INDEX albums_sort_title ON albums (sort_title, id);
CREATE INDEX artists_listed ON artists (sort_name, id) WHERE has_albums;
CREATE INDEX artists_listed_newest ON artists (created_at, id) WHERE has_albums;

ANALYZE artists, albums, tracks, genres, playlists;
