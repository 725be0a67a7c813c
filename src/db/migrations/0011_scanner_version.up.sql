-- The version of the tag reader that last read each file: when the reader
-- learns to read more, the next scan reads again every file that an older
-- reader stored, even when the file itself did not change.
ALTER TABLE tracks ADD COLUMN scanner_version integer NOT NULL DEFAULT 0;
