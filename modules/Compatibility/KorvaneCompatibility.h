#pragma once
// The schema contracts a school server program implements, read from its
// resource table as data (the program never runs), and the gate before a
// schema import.
#include <filesystem>
#include <string_view>

namespace korvane {

// True when the file's "KORVANE_SCHOOL_CONTRACTS" resource (1 to 1,024
// ASCII bytes, one name per LF-separated line, CR and NUL stripped from both
// ends) lists the contract exactly.
bool HasContract(const std::filesystem::path& file, std::string_view contract);

bool TestKorvanePermanentLibrarySrv(const std::filesystem::path& file);
bool TestKorvaneReservationDeadlineSrv(const std::filesystem::path& file);
bool TestKorvaneSchoolDataSrv(const std::filesystem::path& file);
bool TestKorvaneClassCompetenceSrv(const std::filesystem::path& file);
bool TestKorvaneTaskBankSrv(const std::filesystem::path& file);
bool TestKorvanePupilDeclarationsSrv(const std::filesystem::path& file);
bool TestKorvaneRoomH24Srv(const std::filesystem::path& file);
bool TestKorvaneInitialRegistrationSrv(const std::filesystem::path& file);
bool TestKorvaneHomeworkH26Srv(const std::filesystem::path& file);
bool TestKorvaneOrderCancellationSrv(const std::filesystem::path& file);
bool TestKorvaneTopicAccountingSrv(const std::filesystem::path& file);
bool TestKorvaneLessonEndSrv(const std::filesystem::path& file);

// Stops, before anything is imported, when the SQL needs a contract the
// program lacks.
void AssertKorvaneSrvSchemaCompatibility(const std::filesystem::path& executable, const std::filesystem::path& sqlPath);

}  // namespace korvane
