"""A mock portal that describes every table the service knows: each REST fields method in its own dialect,
the BI connector's table list and a description of each of its tables, and the family instances (smart
processes from crm.type.list, lists from lists.get) in the numbers a test asks for.

    with MockPortal(tls=True) as portal:
        tables = route_catalogue(portal, smart_processes=5, lists=5)
        ...  # `tables`: every table name the portal's table list holds

The shapes are those the portal documents (mock_portal's RECORDED holds one of each kind; this module gives
every fields method and every connector table one). The portal also answers `batch`, as a real one does,
with generous request-rate limits that never refuse.
"""

import urllib.parse

import mock_portal as mp
from mock_portal import Reply

# The REST tables that are no family, each with the fields method that describes it and the dialect's reply;
# lists.fields and lists.field.fields are fixed lists that cost no call.
CRM_FIELDS = {"result": {
    "ID": {"type": "integer", "isRequired": False, "isReadOnly": True, "isImmutable": False,
           "isMultiple": False, "isDynamic": False, "title": "ID"},
    "NAME": {"type": "string", "isRequired": True, "isReadOnly": False, "isImmutable": False,
             "isMultiple": False, "isDynamic": False, "title": "Name"},
    "DATE_CREATE": {"type": "datetime", "isMultiple": False, "isDynamic": False, "title": "Created on"},
    "SORT": {"type": "integer", "isMultiple": False, "isDynamic": False, "title": "Sort"},
}}
CATEGORY_FIELDS = {"result": {"fields": {
    "id": {"type": "integer", "isReadOnly": True, "isMultiple": False, "title": "ID"},
    "name": {"type": "string", "isMultiple": False, "title": "Name"},
    "sort": {"type": "integer", "isMultiple": False, "title": "Sort"},
    "isDefault": {"type": "boolean", "isMultiple": False, "title": "Default"},
}}}
CATALOG_FIELDS = {"result": {"catalog": {
    "id": {"type": "integer", "isReadOnly": True, "isRequired": False, "name": "ID"},
    "name": {"type": "string", "isReadOnly": False, "isRequired": True, "name": "Name"},
    "iblockId": {"type": "integer", "isReadOnly": False, "isRequired": True, "name": "Information block"},
}}}
DEPARTMENT_FIELDS = {"result": {"ID": "ID", "NAME": "Name", "SORT": "Sort", "PARENT": "Parent department",
                                "UF_HEAD": "Head"}}

REST_FIELDS = {
    "user.fields": mp.USER_FIELDS,
    "department.fields": DEPARTMENT_FIELDS,
    "crm.status.fields": CRM_FIELDS,
    "tasks.task.getFields": mp.TASK_FIELDS,
    "crm.product.fields": CRM_FIELDS,
    "crm.productsection.fields": CRM_FIELDS,
    "catalog.catalog.getFields": CATALOG_FIELDS,
    "crm.invoice.fields": mp.DEAL_FIELDS,
    "crm.quote.fields": mp.DEAL_FIELDS,
    "crm.item.fields": mp.ITEM_FIELDS,
    "crm.category.fields": CATEGORY_FIELDS,
    "lists.field.get": mp.LIST_FIELDS,
}

# The connector's tables that are no family, each with the column its rows are keyed by.
CONNECTOR_TABLES = {
    "crm_deal": "ID", "crm_lead": "ID", "crm_deal_uf": "DEAL_ID", "crm_lead_uf": "LEAD_ID",
    "crm_deal_stage_history": "ID", "crm_lead_status_history": "ID", "crm_company": "ID",
    "crm_contact": "ID", "crm_company_uf": "COMPANY_ID", "crm_contact_uf": "CONTACT_ID",
    "crm_activity": "ID", "crm_lead_product_row": "ID", "crm_deal_product_row": "ID",
    "crm_smart_proc": "ID", "crm_stages": "ID", "crm_entity_relation": "ID", "crm_automated_solution": "ID",
    "user": "ID", "task_stages": "ID", "socialnetwork_group": "ID", "task": "ID", "crm_product": "ID",
    "crm_product_property": "ID", "crm_product_property_value": "PRODUCT_ID", "task_uf": "TASK_ID",
    "telephony_call": "ID",
}
REST_TABLES = ["api_user", "api_department", "api_crm_status", "api_task", "api_crm_product",
               "api_crm_productsection", "api_catalog", "api_crm_invoice", "api_crm_quote", "api_list"]

CONNECTOR_DESCRIPTION = mp.CONNECTOR_TOOLS + "gds.php?desc"


def connector_column(code, name, kind, primary=False, concept="DIMENSION"):
    return {"CONCEPT_TYPE": concept, "ID": code, "NAME": name, "DESCRIPTION": "", "TYPE": kind,
            "IS_PRIMARY": "Y" if primary else "N", "AGGREGATION_TYPE": None, "GROUP_KEY": None,
            "GROUP_CONCAT": None, "GROUP_COUNT": None, "IS_VALUE_SPLITABLE": None}


def connector_description(table, key):
    """A connector table's description: its key, a name, a creation datetime, a date, a flag, an amount."""
    if table == "crm_deal":
        return mp.DEAL_DESCRIPTION
    return [connector_column(key, "Unique key", "NUMBER", primary=True),
            connector_column("TITLE", "Name", "STRING"),
            connector_column("DATE_CREATE", "Created", "YEAR_MONTH_DAY_SECOND"),
            connector_column("DATE_CLOSE", "Closed on", "YEAR_MONTH_DAY"),
            connector_column("IS_ACTIVE", "Active", "BOOLEAN"),
            connector_column("AMOUNT", "Amount", "NUMBER", concept="METRIC")]


def smart_process_types(count):
    return [{"id": i + 1, "entityTypeId": 180 + i, "title": "Process %d" % (i + 1)} for i in range(count)]


def portal_lists(count):
    return [{"ID": str(20 + i), "IBLOCK_TYPE_ID": "lists", "NAME": "List %d" % (i + 1)}
            for i in range(count)]


def catalogue_tables(smart_processes, lists):
    """Every table the table list names for a portal with these instances."""
    tables = REST_TABLES + list(CONNECTOR_TABLES)
    for kind in smart_process_types(smart_processes):
        number = kind["entityTypeId"]
        tables += ["api_crm_item_%d" % number, "crm_dynamic_items_%d" % number,
                   "api_crm_category_%d" % number]
    tables.append("api_crm_category_2")  # the deal pipelines, beside any smart process
    for element_list in portal_lists(lists):
        tables += ["api_list_element_" + element_list["ID"], "api_list_field_" + element_list["ID"]]
    return tables


def route_catalogue(portal, smart_processes=5, lists=5):
    """Routes every table's description on `portal`; answers the table names its table list holds."""
    for method, body in REST_FIELDS.items():
        portal.route(method, Reply(body))
    types = smart_process_types(smart_processes)
    portal.route("crm.type.list", Reply({"result": {"types": types}, "total": len(types)}))
    element_lists = portal_lists(lists)
    portal.route("lists.get", Reply({"result": element_lists, "total": len(element_lists)}))
    connector = dict(CONNECTOR_TABLES)
    for kind in types:
        connector["crm_dynamic_items_%d" % kind["entityTypeId"]] = "ID"
    titles = [[name, name.replace("_", " ").capitalize()] for name in connector]
    portal.route(mp.CONNECTOR_TOOLS + "gds.php?show_tables", Reply(titles))

    def describe(request):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query)
        table = query.get("table", [""])[0]
        if table not in connector:
            return Reply({"error": "TABLE_NOT_FOUND"}, status=404)
        return Reply(connector_description(table, connector[table]))
    portal.route_fn(CONNECTOR_DESCRIPTION, describe)
    portal.enforce_limits(rate=1000.0, burst=1000.0)
    return catalogue_tables(smart_processes, lists)
