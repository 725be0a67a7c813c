-- A search reads one page of answers per rank from indexes in the listing's
-- order, rather than ranking every row that matches: a word in a third of a
-- million rows costs a page, not a third of a million rows.

-- Missing patterns are "%" rather than the first word again: repeating a
-- word made the planner count it once per repeat and expect far fewer rows.
CREATE OR REPLACE FUNCTION search_pattern(text, int) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN CASE WHEN $2 = 1 THEN (search_patterns($1))[1]
            ELSE coalesce((search_patterns($1))[$2], '%') END;

-- Ranks are conditions of each part of the statement now.
DROP FUNCTION search_rank(text, text);

-- A scan writes each batch's search text itself, joined once for the batch;
-- the trigger fills it for any other write that leaves it out, and again
-- when a row's names change and the writer did not give the new text.
DROP TRIGGER tracks_search_text ON tracks;
CREATE TRIGGER tracks_search_text BEFORE INSERT ON tracks
  FOR EACH ROW WHEN (NEW.search_text IS NULL) EXECUTE FUNCTION tracks_search_text();
CREATE TRIGGER tracks_search_text_renamed
  BEFORE UPDATE OF title, artist_display, artist_id, album_id ON tracks
  FOR EACH ROW WHEN (NEW.search_text IS NOT DISTINCT FROM OLD.search_text)
  EXECUTE FUNCTION tracks_search_text();

-- The folded name from its second word on, with the space before it: a
-- search that starts a later word of the name is found by its trigrams here
-- without the rows whose name merely begins with the word.
ALTER TABLE artists ADD COLUMN search_rest text
  GENERATED ALWAYS AS (coalesce(substring(search_fold(name) from ' .*'), '')) STORED;
ALTER TABLE albums ADD COLUMN search_rest text
  GENERATED ALWAYS AS (coalesce(substring(search_fold(title) from ' .*'), '')) STORED;
ALTER TABLE tracks ADD COLUMN search_rest text
  GENERATED ALWAYS AS (coalesce(substring(search_fold(title) from ' .*'), '')) STORED;

-- Exact names: a hash index, since a name has no length limit and a B-tree
-- entry has one.
CREATE INDEX artists_search_exact ON artists USING hash (search_text);
CREATE INDEX albums_search_exact ON albums USING hash (search_name);
CREATE INDEX tracks_search_exact ON tracks USING hash (search_name);

-- Names starting with the search, in the listing's order, grouped by their
-- first two folded characters. Orders index the first 500 characters, which
-- keeps every entry within a B-tree page however long a title is.
CREATE INDEX artists_search_start ON artists (left(search_text, 2), left(sort_name, 500), id);
CREATE INDEX albums_search_start ON albums (left(search_name, 2), left(sort_title, 500), id);
CREATE INDEX tracks_search_start ON tracks (left(search_name, 2), left(title, 500), id);

CREATE INDEX artists_search_rest ON artists USING gin (search_rest gin_trgm_ops);
CREATE INDEX albums_search_rest ON albums USING gin (search_rest gin_trgm_ops);
CREATE INDEX tracks_search_rest ON tracks USING gin (search_rest gin_trgm_ops);

-- The listing's order, for words that many rows hold.
CREATE INDEX artists_search_order ON artists (left(sort_name, 500), id);
CREATE INDEX albums_search_order ON albums (left(sort_title, 500), id);
CREATE INDEX tracks_search_order ON tracks (left(title, 500), id);

-- The planner picks between these by the statistics of the new columns and
-- index expressions, which exist only once analysed.
ANALYZE artists, albums, tracks;
