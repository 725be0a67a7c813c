ALTER TABLE users DROP COLUMN IF EXISTS subsonic_password;
