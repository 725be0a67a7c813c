DROP INDEX IF EXISTS users_username_lower;
ALTER TABLE users
    DROP COLUMN IF EXISTS can_scrobble,
    DROP COLUMN IF EXISTS can_change_password,
    DROP COLUMN IF EXISTS can_download,
    DROP COLUMN IF EXISTS can_stream;
