# The fuzz targets, one line each: name, source (in fuzz/), and the libraries
# it needs: the subsystem of the code under test (the earlier ones come with
# it) and the test fixture libraries its seeds come from. Read by
# fuzz/CMakeLists.txt (one libFuzzer program each) and tests/fuzz (the
# replay test); scripts/fuzz.sh runs every target listed here.
quendal_fuzz_target(bdt_file bdt_file.cpp quendal_core)
quendal_fuzz_target(chat_frames chat_frames.cpp quendal_communication)
quendal_fuzz_target(relay_frames relay_frames.cpp quendal_communication chat_fixtures)
quendal_fuzz_target(pdf_document pdf_document.cpp quendal_archive archive_pdf_fixtures)
quendal_fuzz_target(form_answers form_answers.cpp quendal_forms)
quendal_fuzz_target(ews_answers ews_answers.cpp quendal_communication)
quendal_fuzz_target(mail_mime mail_mime.cpp quendal_communication mail_fixtures)
quendal_fuzz_target(holiday_feed holiday_feed.cpp quendal_organisation)
quendal_fuzz_target(update_manifest update_manifest.cpp quendal_administration quendal_bundle_signer)
quendal_fuzz_target(chat_history chat_history.cpp quendal_communication)
quendal_fuzz_target(backup_kbv_answers backup_kbv_answers.cpp quendal_administration)
