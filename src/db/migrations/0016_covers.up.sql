-- Whether a cover would be found for an album (its sidecar file, or a
-- picture one of its tracks embeds) and for an artist (a picture in the
-- artist's folder), as the last scan saw them: records offer a cover only
-- where one exists. cover_art_path is the album's sidecar that scan found.
ALTER TABLE albums ADD COLUMN has_cover boolean NOT NULL DEFAULT false;
ALTER TABLE artists ADD COLUMN has_image boolean NOT NULL DEFAULT false;

-- What is known without looking at the files; the next scan looks at them.
UPDATE albums SET has_cover = true
WHERE cover_art_path IS NOT NULL
   OR EXISTS (SELECT 1 FROM tracks WHERE tracks.album_id = albums.id AND tracks.has_picture);
