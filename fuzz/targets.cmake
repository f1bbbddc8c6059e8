# The fuzz targets, one line each: name, source (in fuzz/), and the test
# fixture libraries its seeds come from. Read by fuzz/CMakeLists.txt (one
# libFuzzer program each) and tests/fuzz (the replay test); scripts/fuzz.sh
# runs every target listed here.
quendal_fuzz_target(bdt_file bdt_file.cpp)
quendal_fuzz_target(chat_frames chat_frames.cpp)
quendal_fuzz_target(relay_frames relay_frames.cpp chat_fixtures)
quendal_fuzz_target(pdf_document pdf_document.cpp archive_pdf_fixtures)
quendal_fuzz_target(form_answers form_answers.cpp)
quendal_fuzz_target(ews_answers ews_answers.cpp)
