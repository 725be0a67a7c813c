-- U+FDD0 single again. A path holding bytes that are not UTF-8 stays in its
-- escaped form, a name no file has: the next scan removes its track as gone.
UPDATE tracks SET file_path = replace(file_path, chr(64976) || chr(64976), chr(64976))
WHERE strpos(file_path, chr(64976)) > 0;
UPDATE albums SET cover_art_path = replace(cover_art_path, chr(64976) || chr(64976), chr(64976))
WHERE strpos(cover_art_path, chr(64976)) > 0;
