#pragma once

// Shell scripts standing in for soffice and unoconv (kept out of the test's
// moc-processed file).
extern const char* const kSofficeOk;
extern const char* const kSofficeFail;
extern const char* const kSofficeNoOutput;
extern const char* const kSofficeHang;
extern const char* const kUnoconvOk;
extern const char* const kUnoconvNoVersion;
