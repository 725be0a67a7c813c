ALTER TABLE tracks DROP COLUMN scanner_version;
