-- Search that ignores case, accents and punctuation: each searchable row keeps
-- its text folded once, under a trigram index that LIKE patterns use. Both
-- extensions are trusted: the database's owner may create them.
CREATE EXTENSION IF NOT EXISTS unaccent;
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- Lower case, accents removed, punctuation and runs of space as one space.
-- "%", "_" and "\" stay: searches keep using them as LIKE pattern characters.
-- The body is bound when created, so it does not depend on search_path.
CREATE FUNCTION search_fold(text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN btrim(regexp_replace(lower(unaccent('unaccent'::regdictionary, $1)),
                            '[][:space:]!"#$&''()*+,./:;<=>?@^`{|}~‘’“”–—…[-]+', ' ', 'g'));

-- The LIKE patterns of a search: one "%word%" per word of the folded text,
-- every one of which a row must match (in any of its fields).
CREATE FUNCTION search_patterns(text) RETURNS text[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
BEGIN ATOMIC
  SELECT coalesce(array_agg('%' || w || '%'), '{}')
  FROM regexp_split_to_table(search_fold($1), ' ') AS w WHERE w <> '';
END;

-- The nth pattern, else the first: statements name the first few patterns
-- one by one, which the trigram index can use. A search without a word (only
-- punctuation) has none, and matches nothing.
CREATE FUNCTION search_pattern(text, int) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN coalesce((search_patterns($1))[$2], (search_patterns($1))[1]);

-- How well a folded name answers a search: 0 exactly, 1 from the start of a
-- word, 2 anywhere. Not strict, so that it is inlined and the search is
-- folded once per statement rather than once per row.
CREATE FUNCTION search_rank(folded_name text, query text) RETURNS int
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
  WHEN folded_name = search_fold(query) THEN 0
  WHEN folded_name LIKE search_fold(query) || '%'
    OR folded_name LIKE '% ' || search_fold(query) || '%' THEN 1
  ELSE 2 END;

-- The folded name alone, which results are ranked by.
ALTER TABLE artists ADD COLUMN search_text text GENERATED ALWAYS AS (search_fold(name)) STORED;
ALTER TABLE albums ADD COLUMN search_name text GENERATED ALWAYS AS (search_fold(title)) STORED;
ALTER TABLE tracks ADD COLUMN search_name text GENERATED ALWAYS AS (search_fold(title)) STORED;

-- An album is found by its title and its album artist (as tagged and as
-- named); a song by its title, its artist, its album and its album artist.
-- Names are keys (a renamed artist or album is a new row), so text copied
-- from other rows when a row is written stays true.
ALTER TABLE albums ADD COLUMN search_text text;
ALTER TABLE tracks ADD COLUMN search_text text;

CREATE FUNCTION albums_search_text() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.search_text := search_fold(concat_ws(' ', NEW.title, NEW.artist_display,
    (SELECT name FROM artists WHERE id = NEW.artist_id)));
  RETURN NEW;
END $$;

CREATE FUNCTION tracks_search_text() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.search_text := search_fold(concat_ws(' ', NEW.title, NEW.artist_display,
    (SELECT name FROM artists WHERE id = NEW.artist_id),
    (SELECT concat_ws(' ', a.title, a.artist_display, aa.name)
       FROM albums a JOIN artists aa ON aa.id = a.artist_id WHERE a.id = NEW.album_id)));
  RETURN NEW;
END $$;

CREATE TRIGGER albums_search_text BEFORE INSERT OR UPDATE OF title, artist_display, artist_id
  ON albums FOR EACH ROW EXECUTE FUNCTION albums_search_text();
CREATE TRIGGER tracks_search_text BEFORE INSERT OR UPDATE OF title, artist_display, artist_id, album_id
  ON tracks FOR EACH ROW EXECUTE FUNCTION tracks_search_text();

UPDATE albums SET title = title;
UPDATE tracks SET title = title;

CREATE INDEX artists_search ON artists USING gin (search_text gin_trgm_ops);
CREATE INDEX albums_search ON albums USING gin (search_text gin_trgm_ops);
CREATE INDEX tracks_search ON tracks USING gin (search_text gin_trgm_ops);
