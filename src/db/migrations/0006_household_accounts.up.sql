-- Several accounts per server: per-user permissions, and user names unique
-- whatever their letter case ("Alice" and "alice" are one person).
ALTER TABLE users
    ADD COLUMN can_stream          boolean NOT NULL DEFAULT true,
    ADD COLUMN can_download        boolean NOT NULL DEFAULT true,
    ADD COLUMN can_change_password boolean NOT NULL DEFAULT true,
    ADD COLUMN can_scrobble        boolean NOT NULL DEFAULT true;
CREATE UNIQUE INDEX users_username_lower ON users (lower(username));
