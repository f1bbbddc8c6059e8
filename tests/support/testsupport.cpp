// Test support library; the fake practice server lives beside this file.
