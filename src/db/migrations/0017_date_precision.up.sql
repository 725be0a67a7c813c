-- How much of a release date the tags gave: the year, the month or the day.
-- The date columns keep ordering and year ranges; the parts beyond the
-- precision are the first month and day. Dates stored before are taken as
-- whole; the next scan reads their files again.
ALTER TABLE albums
    ADD COLUMN release_date_precision  text NOT NULL DEFAULT 'day'
        CHECK (release_date_precision IN ('year', 'month', 'day')),
    ADD COLUMN original_date_precision text NOT NULL DEFAULT 'day'
        CHECK (original_date_precision IN ('year', 'month', 'day'));
