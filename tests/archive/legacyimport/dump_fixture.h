/*
 * Builds the text of a small database dump in memory, so that import code can be fed it without a
 * file or a server. A helper writes one table's section from its name, column lines and row
 * values, and the full dump strings twelve such sections between a header and a trailer, in
 * alphabetical order of table name. The rows carry the awkward cases: bytes that are not UTF-8,
 * zero dates, NULL, umlauts and SQL keywords inside a text value. Nothing is kept between calls,
 * so each one returns the same bytes.
 */
#pragma once
// A dump as mysqldump writes it: a header, every table's block (structure,
// then data under LOCK TABLES), a trailer. Nine tables the import restores,
// three it leaves out ("audit_log" before them, "tasks" among them,
// "voicemails" last, holding the trailer). MariaDB reads it as written.

#include <QByteArray>
#include <QList>

namespace fixture {

inline QByteArray block(const QByteArray& table, const QList<QByteArray>& columns, const QByteArray& values)
{
    QByteArray b = "\n--\n-- Table structure for table `" + table + "`\n--\n\n";
    b += "DROP TABLE IF EXISTS `" + table + "`;\n";
    b += "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n";
    b += "/*!50503 SET character_set_client = utf8mb4 */;\n";
    b += "CREATE TABLE `" + table + "` (\n";
    // A comma after each column is right even for the last one, because the PRIMARY KEY line
    // follows. That line names `id`, so the columns passed in must include it.
    for (const QByteArray& c : columns)
        b += "  " + c + ",\n";
    b += "  PRIMARY KEY (`id`)\n";
    b += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";
    b += "/*!40101 SET character_set_client = @saved_cs_client */;\n";
    b += "\n--\n-- Dumping data for table `" + table + "`\n--\n\n";
    b += "LOCK TABLES `" + table + "` WRITE;\n";
    b += "/*!40000 ALTER TABLE `" + table + "` DISABLE KEYS */;\n";
    // A table without rows gets no INSERT, since VALUES with nothing after it is a syntax error;
    // the LOCK and UNLOCK lines are still written.
    if (!values.isEmpty())
        b += "INSERT INTO `" + table + "` VALUES " + values + ";\n";
    b += "/*!40000 ALTER TABLE `" + table + "` ENABLE KEYS */;\n";
    b += "UNLOCK TABLES;\n";
    return b;
}

// Bytes of a stored PDF that are not UTF-8.
inline QByteArray binary_pdf()
{
    // 0xFF occurs nowhere in UTF-8, and 0xC3 would need a continuation byte but meets a space.
    // There is no quote, backslash or NUL among the bytes, so they can stand in an SQL string
    // unescaped.
    return QByteArray("%PDF-1.4 ") + "\xE4\xFF\xC3" + " Befund";
}

inline QByteArray dump()
{
    QByteArray d = "-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n"
                   "--\n-- Host: localhost    Database: quendal\n"
                   "-- ------------------------------------------------------\n"
                   "-- Server version\t8.0.36\n\n"
                   "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
                   "/*!50503 SET NAMES utf8mb4 */;\n"
                   "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n";
    d += block("audit_log", {"`id` int NOT NULL"}, "(1),(2)");
    d += block("communication", {"`id` int NOT NULL", "`subject` text"}, "(1,'Rückruf erbeten')");
    d += block("documents", {"`id` int NOT NULL", "`patnum` int DEFAULT NULL", "`documentname` varchar(255) DEFAULT NULL",
                             "`file` longblob"},
               "(1,1001,'Befund.pdf','" + binary_pdf() + "')");
    d += block("form_submissions", {"`id` int NOT NULL", "`form_id` int DEFAULT NULL"}, "(1,1)");
    d += block("form_tokens", {"`id` int NOT NULL", "`token` varchar(64) DEFAULT NULL"}, "(1,'abc')");
    d += block("forms", {"`id` int NOT NULL", "`title` varchar(100) DEFAULT NULL"}, "(1,'Anamnese')");
    d += block("patfiles", {"`id` int NOT NULL", "`patnum` int DEFAULT NULL", "`file` varchar(255) DEFAULT NULL"},
               "(1,1001,'1001_Befund.pdf'),(2,1002,'1002_Labor.pdf')");
    // Patient 1003 has a name that reads like lock statements, so a reader that searches for these
    // words anywhere, not just at the start of a line, would cut the table short.
    d += block("patient", {"`id` int NOT NULL", "`name` varchar(100) DEFAULT NULL", "`birthday` date DEFAULT NULL",
                           "`created` datetime DEFAULT NULL"},
               "(1001,'Müller','1970-01-02','2020-05-06 07:08:09'),(1002,'Schmidt','0000-00-00','0000-00-00 00:00:00'),"
               "(1003,'UNLOCK TABLES; LOCK TABLES x','1980-03-04',NULL)");
    d += block("tasks", {"`id` int NOT NULL", "`title` varchar(100) DEFAULT NULL"}, "(7,'aus dem alten System')");
    d += block("user_groups", {"`id` int NOT NULL", "`name` varchar(100) DEFAULT NULL"}, "(1,'Praxis')");
    d += block("users", {"`id` int NOT NULL", "`username` varchar(100) DEFAULT NULL"}, "(1,'admin'),(2,'arzt')");
    d += block("voicemails", {"`id` int NOT NULL"}, "(1)");
    d += "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;\n"
         "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n\n"
         "-- Dump completed on 2024-02-01 10:11:12\n";
    return d;
}

} // namespace fixture
