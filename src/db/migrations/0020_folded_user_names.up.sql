-- User names are one account's whatever their letter case and Unicode form
-- ("Zoë", "ZOË" and "zoe" with a combining diaeresis; "Straße" and
-- "STRASSE"), on any database locale: lower() follows the locale (ASCII only
-- under C) and folds neither "ß" nor decomposed letters. The key is computed
-- by the application, which fills it for the rows made before this at
-- start-up and refuses to start, naming both, when two of them fold alike.
DROP INDEX IF EXISTS users_username_lower;
ALTER TABLE users ADD COLUMN username_folded text CHECK (username_folded <> '');
CREATE UNIQUE INDEX users_username_folded ON users (username_folded);
