DROP TRIGGER tracks_search_text_renamed ON tracks;
DROP TRIGGER tracks_search_text ON tracks;
CREATE TRIGGER tracks_search_text BEFORE INSERT OR UPDATE OF title, artist_display, artist_id, album_id
  ON tracks FOR EACH ROW EXECUTE FUNCTION tracks_search_text();
DROP INDEX artists_search_order, albums_search_order, tracks_search_order;
DROP INDEX artists_search_rest, albums_search_rest, tracks_search_rest;
DROP INDEX artists_search_start, albums_search_start, tracks_search_start;
DROP INDEX artists_search_exact, albums_search_exact, tracks_search_exact;
ALTER TABLE artists DROP COLUMN search_rest;
ALTER TABLE albums DROP COLUMN search_rest;
ALTER TABLE tracks DROP COLUMN search_rest;

CREATE FUNCTION search_rank(folded_name text, query text) RETURNS int
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
  WHEN folded_name = search_fold(query) THEN 0
  WHEN folded_name LIKE search_fold(query) || '%'
    OR folded_name LIKE '% ' || search_fold(query) || '%' THEN 1
  ELSE 2 END;

CREATE OR REPLACE FUNCTION search_pattern(text, int) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN coalesce((search_patterns($1))[$2], (search_patterns($1))[1]);
