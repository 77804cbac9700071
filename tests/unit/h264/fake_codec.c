/* A stand-in codec library for the loader's checks: it reports the version given at build time and
   exports the encoder entry points only when FAKE_WITH_ENTRIES is defined. */
typedef struct {
  unsigned int uMajor, uMinor, uRevision, uReserved;
} FakeVersion;

void WelsGetCodecVersionEx(FakeVersion* v) {
  v->uMajor = FAKE_MAJOR;
  v->uMinor = FAKE_MINOR;
  v->uRevision = 0;
  v->uReserved = 0;
}

#ifdef FAKE_WITH_ENTRIES
int WelsCreateSVCEncoder(void** p) {
  *p = 0;
  return 1;
}
void WelsDestroySVCEncoder(void* p) { (void)p; }
#endif
