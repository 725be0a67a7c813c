DROP INDEX IF EXISTS users_username_folded;
ALTER TABLE users DROP COLUMN IF EXISTS username_folded;
CREATE UNIQUE INDEX IF NOT EXISTS users_username_lower ON users (lower(username));
