-- The Subsonic token login computes MD5(password + salt), which a bcrypt hash
-- cannot provide, so the Subsonic credential is kept apart.
ALTER TABLE users ADD COLUMN subsonic_password text;
