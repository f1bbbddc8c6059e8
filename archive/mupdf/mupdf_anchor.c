/* The shared MuPDF library is made of MuPDF's static archives alone; a
   target needs one source of its own. */
void quendal_mupdf_anchor(void) {}
