// Stands in for one of the ICU libraries (libicuuc, libicudata, libicui18n,
// libicudecnumber) in the SDK's lib folder, which libsapucum.so loads by file
// name. Nothing calls into them: only their file names, sonames and
// dependencies matter.
