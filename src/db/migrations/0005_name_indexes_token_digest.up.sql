-- Lookups by artist name and by (artist, album title) run on every scanned
-- file; without these they read the whole table.
CREATE INDEX artists_name ON artists (name);
CREATE INDEX albums_artist_title ON albums (artist_id, title);

-- API tokens are kept only as their lower-case hexadecimal SHA-256 digest, so
-- a copy of the database does not hand out working tokens.
UPDATE users SET api_token = encode(digest(api_token, 'sha256'), 'hex');
