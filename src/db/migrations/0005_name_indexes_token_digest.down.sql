-- The clear API tokens cannot be recovered from their digests: the users keep
-- the digests and need new tokens after a roll-back.
DROP INDEX IF EXISTS albums_artist_title;
DROP INDEX IF EXISTS artists_name;
