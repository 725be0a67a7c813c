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
-- subsonic_catalogue.sh, 10,000 artists, 300,000 songs): paged lists and
-- searches read the rebuilt indexes in order with the same plans as before;
-- only a sort of every row costs more (all 10,000 artists: about 3 ms more
-- than under C.UTF-8, where the names share their first bytes). A folded
-- key in the C collation sorted as fast as before, but it is one more
-- column and index per table written on every scan, and an approximation
-- of the collation in SQL (unaccent spells "Þ" "TH" where the collation
-- files it after Z, and leaves symbols beyond ASCII after the letters) that
-- the index headings would contradict. With the collation
-- every statement that orders by a sort column, now or later, gets the
-- rule without saying so, and the database and the server order by the
-- same ICU data. Deterministic: names that differ in any byte stay
-- different, so equality, unique indexes and LIKE behave as before.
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

ANALYZE artists, albums, tracks, genres, playlists;
