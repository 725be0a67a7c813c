ALTER TABLE artists DROP COLUMN has_image;
ALTER TABLE albums DROP COLUMN has_cover;
