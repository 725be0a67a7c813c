-- A file's path is any bytes, text only UTF-8: paths are held as the store
-- writes them (store::storedPath), each byte that is not UTF-8 as U+FDD0
-- and two hex digits, and U+FDD0 itself twice. Every path stored so far is
-- UTF-8 and reads back as it was, but one holding U+FDD0, doubled here.
UPDATE tracks SET file_path = replace(file_path, chr(64976), chr(64976) || chr(64976))
WHERE strpos(file_path, chr(64976)) > 0;
UPDATE albums SET cover_art_path = replace(cover_art_path, chr(64976), chr(64976) || chr(64976))
WHERE strpos(cover_art_path, chr(64976)) > 0;
