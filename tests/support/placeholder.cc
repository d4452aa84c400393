// Placeholder until shared test fixtures exist.
namespace fx {}
