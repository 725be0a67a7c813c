ALTER TABLE tracks DROP COLUMN has_picture;
