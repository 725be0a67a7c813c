-- Whether a track's file embeds a picture, noted by the scanner (which never
-- extracts one), so covers are offered and looked for only where one is.
ALTER TABLE tracks ADD COLUMN has_picture boolean NOT NULL DEFAULT false;
CREATE INDEX tracks_album_pictures ON tracks (album_id) WHERE has_picture;
