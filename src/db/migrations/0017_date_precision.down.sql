ALTER TABLE albums
    DROP COLUMN original_date_precision,
    DROP COLUMN release_date_precision;
